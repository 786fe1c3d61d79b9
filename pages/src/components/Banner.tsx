// The notification banner at the top centre, above everything, without blocking the page.
// The live region stays in the document so that each new text is announced.
import { AlertTriangle, CheckCircle2, Clock } from "lucide-react";

export type BannerView = { kind: "success" | "error" | "info"; text: string; id: number };

const looks = {
  success: { icon: CheckCircle2, className: "bg-emerald-700 text-white shadow-emerald-900/20 dark:bg-emerald-500 dark:text-emerald-950" },
  error: { icon: AlertTriangle, className: "bg-rose-600 text-white shadow-rose-900/20 dark:bg-rose-500 dark:text-rose-950" },
  info: { icon: Clock, className: "bg-white text-zinc-800 ring-1 ring-black/5 dark:bg-[#2a2f3a] dark:text-zinc-100 dark:ring-white/10" },
};

export function Banner({ banner }: { banner: BannerView | null }) {
  return (
    <div aria-live="polite" className="pointer-events-none fixed inset-x-0 top-4 z-[60] flex justify-center px-4">
      {banner && <BannerCard key={banner.id} banner={banner} />}
    </div>
  );
}

function BannerCard({ banner }: { banner: BannerView }) {
  const { icon: Icon, className } = looks[banner.kind];
  return (
    <div
      role={banner.kind === "error" ? "alert" : "status"}
      data-testid="banner"
      data-kind={banner.kind}
      className={`pointer-events-auto flex max-w-xl items-start gap-2.5 rounded-2xl px-4 py-3 text-sm font-medium shadow-lg animate-banner-in ${className}`}
    >
      <Icon className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <span className="min-w-0 break-words">{banner.text}</span>
    </div>
  );
}
